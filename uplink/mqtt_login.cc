/*
 * Applies the log-in settings to a client one after another, stopping at the first that fails and
 * returning its error.
 */
#include "uplink/mqtt_login.h"

#include <mosquitto.h>

namespace uplink {

namespace {

constexpr int kVerifyPeer = 1;  // SSL_VERIFY_PEER

}  // namespace

int mqtt_set_login(mosquitto *m, const MqttLogin &login) {
  // libmosquitto takes null as no client certificate; an empty string would be treated as a file
  // name.
  const char *cert = login.certfile.empty() ? nullptr : login.certfile.c_str();
  const char *key = login.keyfile.empty() ? nullptr : login.keyfile.c_str();
  int rc = mosquitto_tls_set(m, login.cafile.c_str(), nullptr, cert, key, nullptr);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(m, kVerifyPeer, "tlsv1.2", nullptr);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(m, false);
  if (rc == MOSQ_ERR_SUCCESS && !login.username.empty()) {
    rc = mosquitto_username_pw_set(m, login.username.c_str(), login.password.c_str());
  }
  return rc;
}

}  // namespace uplink
