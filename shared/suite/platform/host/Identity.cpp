/*
 * Supplies the fixed texts that identify the client, and the host's operating-system text. The
 * version, build and platform strings are composed from constants, so userAgent is the prefix, the
 * version, "-1.", the build hash and the platform in parentheses. Host fields come from a
 * replaceable uname function kept in a process-wide hook. setUnameFunction swaps that function
 * under a mutex, ScopedUnameFunction restores the previous one, and unameFields calls whichever is
 * current.
 */
#include "platform/host/Identity.h"

#include <sys/utsname.h>

#include <cstring>
#include <mutex>
#include <utility>

namespace Tavro::CLI {

namespace {

constexpr const char* kClientKind = "cli";
constexpr const char* kClientVersion = "1.2.0.84";
constexpr const char* kBuildHash = "ea6b6773cf";
constexpr const char* kPlatformName = "linkgauge-cli-linux-x86_64";
constexpr const char* kUserAgentPrefix = "tavro-cli/";
constexpr const char* kTargetSuffix = "/x86_64-linux-musl";

int systemUname(struct utsname& info)
{
    return ::uname(&info);
}

// Read from any thread; never destroyed so a late exit finds it intact.
struct UnameHook {
    std::mutex lock;
    UnameFunction function = systemUname;
};

UnameHook& unameHook()
{
    // The hook is allocated once and never freed, so calls made during static destruction still
    // find the mutex and function.
    static UnameHook& hook = *new UnameHook;
    return hook;
}

UnameFunction currentUname()
{
    UnameHook& hook = unameHook();
    std::lock_guard<std::mutex> guard(hook.lock);
    // A copy is returned and called after the lock is released, so a replacement function may
    // itself call setUnameFunction without deadlocking on the non-recursive mutex.
    return hook.function;
}

template <std::size_t N>
std::string fieldText(const char (&field)[N])
{
    // strnlen stops at the array end, so a field filled with no terminator is still read within
    // bounds.
    return std::string(field, ::strnlen(field, N));
}

}  // namespace

std::string clientKind()
{
    return kClientKind;
}

std::string clientVersion()
{
    return kClientVersion;
}

std::string clientVersionCopy()
{
    return kClientVersion;
}

std::string engineBuildText()
{
    return std::string("1.") + kBuildHash;
}

std::string buildHash()
{
    return kBuildHash;
}

std::string versionText()
{
    return clientVersion() + "-" + engineBuildText();
}

std::string versionLine()
{
    return clientVersion() + " (" + buildHash() + ")";
}

std::string platformName()
{
    return kPlatformName;
}

std::string platformSuffix()
{
    return " (" + platformName() + ")";
}

std::string userAgent()
{
    return kUserAgentPrefix + versionText() + platformSuffix();
}

UnameFunction setUnameFunction(UnameFunction function)
{
    // Calling an empty std::function throws, so the system call is put back instead.
    if (!function) {
        function = systemUname;
    }
    UnameHook& hook = unameHook();
    std::lock_guard<std::mutex> guard(hook.lock);
    // After the swap, function holds the previous hook, which is returned.
    std::swap(hook.function, function);
    return function;
}

ScopedUnameFunction::ScopedUnameFunction(UnameFunction function)
    : m_previous(setUnameFunction(std::move(function)))
{
}

ScopedUnameFunction::~ScopedUnameFunction()
{
    setUnameFunction(std::move(m_previous));
}

bool unameFields(std::string& name, std::string& machine, std::string& release, std::string& version)
{
    struct utsname info;
    // The struct is zeroed, so any fields a replacement function leaves unset read as empty.
    std::memset(&info, 0, sizeof info);
    if (currentUname()(info) != 0) {
        return false;
    }
    name = fieldText(info.sysname);
    machine = fieldText(info.machine);
    release = fieldText(info.release);
    version = fieldText(info.version);
    return true;
}

std::string platformText()
{
    std::string name;
    std::string machine;
    std::string release;
    std::string version;
    unameFields(name, machine, release, version);  // on failure the text is built from empty fields

    std::string text = name + kTargetSuffix + " " + release + " ";
    // A machine other than x86_64 gets an x86_64/ prefix, so "aarch64" ends the text in
    // "x86_64/aarch64". If uname failed, every field is empty and the text is "/x86_64-linux-musl
    // x86_64/".
    if (machine != "x86_64") {
        text += "x86_64/";
    }
    return text + machine;
}

}  // namespace Tavro::CLI
