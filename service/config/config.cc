#include "service/config/config.h"

#include "service/util/strfmt/strfmt.h"

namespace fennick::config {

Config C;

std::string MySQL::DSN() const {
  return strfmt::Format("%s:%s@tcp(%s:%d)/%s?%s", User, Password, Host, Port, DBName, Parameters);
}

std::string Postgres::DSN() const {
  return strfmt::Format("host=%s port=%d user=%s dbname=%s password=%s sslmode=%s", Host, Port,
                        User, DBName, Password, SSLMode);
}

std::string MQTT::DNS() const { return strfmt::Format("tcp://%s:%d", Host, Port); }

std::string RabbitMQ::DNS() const {
  return strfmt::Format("amqp://%s:%s@%s:%d/%s", Username, Password, Host, Port, VHost);
}

}  // namespace fennick::config
