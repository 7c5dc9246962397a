/*
 * Gives MockClient's constructor and destructor their default bodies, out of line.
 */
#include "tests/support/api/mock_client.h"

namespace fennick::api {

MockClient::MockClient() = default;
MockClient::~MockClient() = default;

}  // namespace fennick::api
