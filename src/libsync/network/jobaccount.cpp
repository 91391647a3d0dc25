#include "network/jobaccount.h"

namespace Kiv {

JobAccount::~JobAccount() = default;

} // namespace Kiv
