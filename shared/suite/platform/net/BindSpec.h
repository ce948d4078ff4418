#pragma once

#include <string>

namespace Tavro {

enum class BindSpecKind : int {
    None = 0,       // no binding
    Interface = 1,  // bind to a network interface by name
    Address = 2,    // bind to a local IP address
};

// The local bind choice that every socket applies before it connects.
struct BindSpec {
    BindSpecKind kind = BindSpecKind::None;
    std::string text;  // interface name or address text

    bool operator==(const BindSpec&) const = default;
};

}  // namespace Tavro
