#pragma once

#include <boost/property_tree/ptree.hpp>

namespace Tavro {

// Base of every record that writes itself as JSON through a property tree.
class JsonSerializable {
public:
    virtual ~JsonSerializable() {}
    virtual boost::property_tree::ptree toJson() const { return {}; }
};

}  // namespace Tavro
