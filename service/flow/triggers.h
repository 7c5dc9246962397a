// Display names of the kinds of flow trigger. Each is a record with the single
// member "name"; the fill-in worker itself does not read them.
#pragma once

#include "service/util/json/value.h"

namespace fennick::flow {

extern const json::Value flowComputeLogicLog;  // data flow trigger
extern const json::Value flowExtModifyLog;     // worksheet flow trigger
extern const json::Value flowLoginLog;         // user login flow trigger
extern const json::Value flowDeviceModifyLog;  // model asset flow trigger
extern const json::Value flowScheduleLog;      // schedule flow trigger
extern const json::Value eventAlarmLog;        // alarm flow trigger
extern const json::Value flowLog;              // general flow trigger

}  // namespace fennick::flow
