// The broker log-in of both MQTT clients of this project (the uplink and
// fleet-watch): TLS always, the broker's certificate checked against the CA
// file and its name against the host, an optional client certificate, an
// optional user name and password.
#ifndef UPLINK_MQTT_LOGIN_H
#define UPLINK_MQTT_LOGIN_H

#include <string>

struct mosquitto;

namespace uplink {

struct MqttLogin {
  std::string cafile, certfile, keyfile;  // certfile and keyfile empty: no client certificate
  std::string username, password;         // username empty: none
};

// Sets the log-in up on m; a libmosquitto error code (MOSQ_ERR_SUCCESS).
int mqtt_set_login(mosquitto *m, const MqttLogin &login);

// A host naming a path (starting with '/') is a Unix socket: no port.
inline bool mqtt_host_is_unix_socket(const std::string &host) { return !host.empty() && host[0] == '/'; }

}  // namespace uplink

#endif  // UPLINK_MQTT_LOGIN_H
