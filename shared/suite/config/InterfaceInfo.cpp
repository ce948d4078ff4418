/*
 * Equality needs all three strings to match; inequality is its negation.
 */
#include "config/InterfaceInfo.h"

namespace Tavro {

bool InterfaceInfo::operator==(const InterfaceInfo& other) const
{
    return internalIp == other.internalIp && name == other.name && externalIp == other.externalIp;
}

bool InterfaceInfo::operator!=(const InterfaceInfo& other) const
{
    return !(*this == other);
}

}  // namespace Tavro
