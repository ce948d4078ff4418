#pragma once

#include <functional>
#include <string>

struct utsname;

namespace Tavro::CLI {

// The texts that name this client to servers, services and users. Each call builds
// its text anew.
std::string clientKind();
std::string clientVersion();
std::string clientVersionCopy();
std::string engineBuildText();
std::string buildHash();
std::string versionText();  // client version "-" engine build
std::string versionLine();  // client version " (" build hash ")"
std::string platformName();
std::string platformSuffix();  // " (" platform name ")"
std::string userAgent();

// The uname call behind unameFields and platformText. Tests replace it to see a
// chosen host; an empty function restores the system call. Returns the previous one.
using UnameFunction = std::function<int(struct utsname&)>;
UnameFunction setUnameFunction(UnameFunction function);

// Restores the previous uname function when it goes out of scope.
class ScopedUnameFunction {
public:
    explicit ScopedUnameFunction(UnameFunction function);
    ~ScopedUnameFunction();
    ScopedUnameFunction(const ScopedUnameFunction&) = delete;
    ScopedUnameFunction& operator=(const ScopedUnameFunction&) = delete;

private:
    UnameFunction m_previous;
};

// Copies the system name, machine, release and version from uname. On failure
// returns false and leaves the outs untouched.
bool unameFields(std::string& name, std::string& machine, std::string& release, std::string& version);

// The operating-system text of the banner, e.g. "Linux/x86_64-linux-musl 5.15.0 x86_64".
std::string platformText();

}  // namespace Tavro::CLI
