/*
 * Defines the interface's virtual destructor out of line, in the library itself.
 */
#include "account/accountservices.h"

namespace Kiv {

AccountServices::~AccountServices() = default;

} // namespace Kiv
