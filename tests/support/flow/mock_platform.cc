/*
 * Keeps MockPlatform's constructor and destructor bodies in one source file.
 */
#include "tests/support/flow/mock_platform.h"

namespace fennick::flow {

MockPlatform::MockPlatform() = default;
MockPlatform::~MockPlatform() = default;

}  // namespace fennick::flow
