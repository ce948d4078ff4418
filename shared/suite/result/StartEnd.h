#pragma once

#include <boost/property_tree/ptree.hpp>

#include "config/InterfaceInfo.h"
#include "platform/text/JsonSerializable.h"

namespace Tavro::Result {

// The network facts at the start or the end of a run.
class StartEnd : public JsonSerializable {
public:
    ~StartEnd() override = default;

    // "network" and "connectivity" members for the texts that are not empty.
    boost::property_tree::ptree toJson() const override;

    InterfaceInfo interfaceInfo;
};

}  // namespace Tavro::Result
