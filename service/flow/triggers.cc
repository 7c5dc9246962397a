/*
 * Defines the shared trigger name records; the header's extern declarations give these const
 * objects external linkage, without which other source files could not link to them.
 */
#include "service/flow/triggers.h"

namespace fennick::flow {

const json::Value flowComputeLogicLog = {{"name", "数据流程触发"}};
const json::Value flowExtModifyLog = {{"name", "工作表流程触发"}};
const json::Value flowLoginLog = {{"name", "用户登录流程触发"}};
const json::Value flowDeviceModifyLog = {{"name", "模型资产流程触发"}};
const json::Value flowScheduleLog = {{"name", "计划流程触发"}};
const json::Value eventAlarmLog = {{"name", "报警流程触发"}};
const json::Value flowLog = {{"name", "通用流程触发"}};

}  // namespace fennick::flow
