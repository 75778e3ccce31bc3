// D-Bus error names from systemd, polkit and the bus itself, mapped onto the
// numbers the service-control texts print, in one table.
#include "platform/WinError.h"

#include <cstring>

namespace platform {

namespace {

struct DBusError {
    const char* name;
    uint32_t code;
};

constexpr DBusError kDBusErrors[] = {
    // The caller may not do this, or could only after being asked for a
    // password (the service-control routines never ask).
    {"org.freedesktop.DBus.Error.AccessDenied", ERROR_ACCESS_DENIED},
    {"org.freedesktop.DBus.Error.InteractiveAuthorizationRequired", ERROR_ACCESS_DENIED},
    {"org.freedesktop.PolicyKit1.Error.NotAuthorized", ERROR_ACCESS_DENIED},
    {"org.freedesktop.systemd1.NoSuchUnit", ERROR_SERVICE_DOES_NOT_EXIST},
    {"org.freedesktop.systemd1.LoadFailed", ERROR_SERVICE_DOES_NOT_EXIST},
    {"org.freedesktop.systemd1.UnitExists", ERROR_SERVICE_EXISTS},
    {"org.freedesktop.systemd1.UnitMasked", ERROR_SERVICE_DISABLED},
    {"org.freedesktop.systemd1.JobTypeNotApplicable", ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
    {"org.freedesktop.systemd1.OnlyByDependency", ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
    {"org.freedesktop.systemd1.TransactionIsDestructive", ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
    {"org.freedesktop.systemd1.TransactionJobsConflicting", ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
    {"org.freedesktop.systemd1.ShuttingDown", ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
    // Nobody owns the manager's name: the service manager is not running.
    {"org.freedesktop.DBus.Error.ServiceUnknown", RPC_S_SERVER_UNAVAILABLE},
    {"org.freedesktop.DBus.Error.NameHasNoOwner", RPC_S_SERVER_UNAVAILABLE},
    {"org.freedesktop.DBus.Error.Disconnected", RPC_S_SERVER_UNAVAILABLE},
    {"org.freedesktop.DBus.Error.NoServer", RPC_S_SERVER_UNAVAILABLE},
    {"org.freedesktop.DBus.Error.NoReply", ERROR_SERVICE_REQUEST_TIMEOUT},
    {"org.freedesktop.DBus.Error.Timeout", ERROR_SERVICE_REQUEST_TIMEOUT},
    {"org.freedesktop.DBus.Error.TimedOut", ERROR_SERVICE_REQUEST_TIMEOUT},
    // A manager that does not know the call or the object is not the one
    // this program expects.
    {"org.freedesktop.DBus.Error.UnknownMethod", ERROR_INVALID_FUNCTION},
    {"org.freedesktop.DBus.Error.UnknownObject", ERROR_INVALID_FUNCTION},
    {"org.freedesktop.DBus.Error.UnknownInterface", ERROR_INVALID_FUNCTION},
    {"org.freedesktop.DBus.Error.UnknownProperty", ERROR_INVALID_FUNCTION},
    {"org.freedesktop.DBus.Error.InvalidArgs", ERROR_INVALID_PARAMETER},
    {"org.freedesktop.DBus.Error.InvalidSignature", ERROR_INVALID_DATA},
    {"org.freedesktop.DBus.Error.NoMemory", ERROR_NOT_ENOUGH_MEMORY},
    {"org.freedesktop.DBus.Error.LimitsExceeded", ERROR_NOT_ENOUGH_QUOTA},
};

} // namespace

uint32_t winErrorFromDBus(const char* errorName)
{
    if (!errorName)
        return ERROR_GEN_FAILURE;
    for (const DBusError& e : kDBusErrors)
        if (std::strcmp(e.name, errorName) == 0)
            return e.code;
    return ERROR_GEN_FAILURE;
}

} // namespace platform
