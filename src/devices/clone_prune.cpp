// PLACEHOLDER: replaced by cloning and pruning.
#include "devicemgr.h"
namespace ox {
void CDeviceMgr::CloneAndPruneDevices() {}
}
