// The service manager in the shape the service program knows it: a manager
// handle opened with access rights, service handles opened or created
// through it, status records with the four service states, a stop control,
// and the list of what Everyone may do with a service. Every call answers
// false (or null) with the last error set to the system's number for the
// failure; the underlying cause (a D-Bus error name, a file and errno) is
// kept as a detail text for the log.
#pragma once

#include "platform/ServiceNotify.h"

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// Access rights, as the service program asks for them.
enum : uint32_t {
    SC_MANAGER_CONNECT = 0x0001,
    SC_MANAGER_CREATE_SERVICE = 0x0002,
    SC_MANAGER_ENUMERATE_SERVICE = 0x0004,
    SC_MANAGER_ALL_ACCESS = 0xF003F,

    SERVICE_QUERY_STATUS = 0x0004,
    SERVICE_START = 0x0010,
    SERVICE_STOP = 0x0020,
    SERVICE_DELETE = 0x10000,
    SERVICE_READ_CONTROL = 0x20000,
    SERVICE_WRITE_DAC = 0x40000,
    SERVICE_ALL_ACCESS = 0xF01FF,
};

// The wait hint a start-pending service reports (it asks for 3 s at start);
// a stopping service reports none.
constexpr uint32_t SERVICE_START_WAIT_HINT_MS = 3000;

// What a created service is.
struct ServiceConfig {
    std::string name;          // also the unit name without ".service"
    std::string displayName;
    std::string description;
    std::string binaryPath;    // absolute; started with no arguments
};

class Service;

// An open connection to the service manager.
class ServiceManager {
public:
    // Connects. SC_MANAGER_CREATE_SERVICE also needs the right to write the
    // unit directory (the administrator's right). Null with the last error
    // set when the manager cannot be reached or the right is missing.
    static std::unique_ptr<ServiceManager> open(uint32_t access);
    // The cause of this thread's last failed open, for the log.
    static std::string openFailure();
    ~ServiceManager();
    ServiceManager(const ServiceManager&) = delete;
    ServiceManager& operator=(const ServiceManager&) = delete;

    // Opens an installed service. Access the caller does not hold fails
    // with 5; a service that is not installed with 1060. SERVICE_START and
    // SERVICE_STOP are held by root and by whoever the authority lets
    // start/stop the unit without asking; SERVICE_WRITE_DAC and
    // SERVICE_DELETE by whoever may write the rules or unit directory.
    std::unique_ptr<Service> openService(const std::string& name, uint32_t access);
    // Installs a service, enabled for automatic start; 1073 when it exists
    // (installed by us, by a package, or a file of that name is there).
    std::unique_ptr<Service> createService(const ServiceConfig& config);

    // The cause of the last failure on this connection, for the log.
    const std::string& detail() const;

    struct Impl;

private:
    explicit ServiceManager(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    friend class Service;
};

// An open service; lives no longer than its manager.
class Service {
public:
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Current state, Win32 exit code, check point and wait hint. The check
    // point grows each time the manager sees a pending start or stop move
    // on (sub-state, main process or status text changed); it is 0 outside
    // the pending states. Wait hint: SERVICE_START_WAIT_HINT_MS while start
    // pending, 0 otherwise (a stop is polled).
    bool queryStatus(ServiceStatus& status);
    bool start();
    // Only SERVICE_CONTROL_STOP; `status` gets the status after the control.
    bool control(uint32_t control, ServiceStatus& status);
    // Disables and removes the unit this program installed, and the grant to
    // Everyone made for it (as deleting a service deletes its access list).
    // A unit a package installed, or a unit file this program did not write,
    // is not deleted (ERROR_ACCESS_DENIED, with packageInstalled() telling
    // which).
    bool deleteService();
    // Whether deleteService would delete the unit, answered as it would
    // answer, without changing anything.
    bool deletable();
    bool packageInstalled() const;
    // Where the unit file is, as the manager reports it.
    std::string unitPath() const;

    // The rights (SERVICE_START, SERVICE_STOP) granted to Everyone by an
    // earlier grant; 0 when none. False when the grant cannot be read;
    // `unreadable` then tells a grant file whose contents are not ours from
    // one that could not be read at all.
    bool queryEveryoneRights(uint32_t& rights, bool& unreadable);
    // Replaces the grant to Everyone with `rights` (written whole or not at
    // all).
    bool setEveryoneRights(uint32_t rights);

private:
    friend class ServiceManager;
    struct Impl;
    explicit Service(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Where units and access rules are written: KSS_SYSTEMD_UNIT_DIR, else
// /etc/systemd/system; KSS_POLKIT_RULES_DIR, else /etc/polkit-1/rules.d.
std::string serviceUnitDir();
std::string serviceRulesDir();

// Why a program at `path` cannot be what the service runs; empty when it
// can. The unit hides /home, /root, /run/user, /tmp and /var/tmp from the
// service, so a program there never starts; a program that users other
// than root (or the caller) could replace, through its file or any folder
// above it, would hand them a service running as root; and systemd refuses
// a program path holding a quote, a backslash or a control character. The
// path is taken as it is (absolute, links resolved).
std::string serviceProgramProblem(const std::string& path);

// The unit file text createService writes for `config`; `forPackage` gives
// the same unit as a package ships it (under /usr/lib/systemd/system).
std::string serviceUnitText(const ServiceConfig& config, bool forPackage = false);
// The rules file text that grants `rights` on `unitName` to Everyone.
std::string everyoneRulesText(const std::string& unitName, uint32_t rights);

namespace testing {
// Tests run as root; this makes the access checks treat the caller as an
// ordinary user (true) so the authority's answers count.
void setCallerUnprivileged(bool unprivileged);
} // namespace testing

} // namespace platform
