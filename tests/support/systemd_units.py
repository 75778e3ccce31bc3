'''systemd's manager for the service-control tests (a python3-dbusmock
template): units found as files in a unit directory at load and on Reload,
LoadUnit/GetUnit, Enable/DisableUnitFiles, and StartUnit/StopUnit that walk
the unit through scripted states over time, so a test sees start and stop
pending, a job queued before anything moves, check points, a start that
stalls, a stop that never ends, or a service that fails.

Parameters (JSON): {"unit_dir": "<dir>", "package_units": {"<name>": "<path>"}}

Mock controls on org.freedesktop.DBus.Mock at /org/freedesktop/systemd1:
  SetScript(unit, verb, json)  verb "start" or "stop"; json a list of
                               [delay_ms, {property: value}] steps
  Deny(method)                 that Manager method answers AccessDenied
  SetUnitProperty(unit, name, json)  any value, of any type (wrong types too)
'''

import json
import os

import dbus
from gi.repository import GLib

from dbusmock import MOCK_IFACE, mockobject

BUS_NAME = 'org.freedesktop.systemd1'
MAIN_OBJ = '/org/freedesktop/systemd1'
MAIN_IFACE = 'org.freedesktop.systemd1.Manager'
SYSTEM_BUS = True

UNIT_IFACE = 'org.freedesktop.systemd1.Unit'
SERVICE_IFACE = 'org.freedesktop.systemd1.Service'
SERVICE_PROPS = ('MainPID', 'StatusText', 'ExecMainCode', 'ExecMainStatus', 'Result')

DEFAULT_SCRIPTS = {
    'start': [[0, {'ActiveState': 'activating', 'SubState': 'start'}],
              [30, {'MainPID': 4242, 'StatusText': 'Starting'}],
              [30, {'ActiveState': 'active', 'SubState': 'running', 'StatusText': 'Running'}]],
    'stop': [[0, {'ActiveState': 'deactivating', 'SubState': 'stop-sigterm', 'StatusText': 'Stopping'}],
             [30, {'ActiveState': 'inactive', 'SubState': 'dead', 'MainPID': 0, 'StatusText': 'Stopped'}]],
}


def load(mock, parameters):
    mock.unit_dir = parameters.get('unit_dir', '')
    mock.package_units = parameters.get('package_units', {})
    mock.units = {}
    mock.scripts = {}
    mock.denied = set()
    mock.next_job = 1
    mock.AddProperties(MAIN_IFACE, {'Version': dbus.String('252-mock')})
    scan(mock)


def object_path(name):
    return MAIN_OBJ + '/unit/' + ''.join(c if c.isalnum() else '_%02x' % ord(c) for c in name)


def typed(name, value):
    if name == 'MainPID':
        return dbus.UInt32(value)
    if name in ('ExecMainCode', 'ExecMainStatus'):
        return dbus.Int32(value)
    return dbus.String(value)


def unit_object(mock, name, load_state, fragment):
    path = object_path(name)
    if path not in mockobject.objects:
        mock.AddObject(path, UNIT_IFACE, {
            'Id': dbus.String(name), 'Names': dbus.Array([name], signature='s'),
            'LoadState': dbus.String(load_state), 'ActiveState': dbus.String('inactive'),
            'SubState': dbus.String('dead'), 'FragmentPath': dbus.String(fragment),
            'UnitFileState': dbus.String('disabled'),
            'Job': dbus.Struct((dbus.UInt32(0), dbus.ObjectPath('/')), signature='uo'),
        }, [])
        obj = mockobject.objects[path]
        obj.AddProperties(SERVICE_IFACE, {
            'MainPID': dbus.UInt32(0), 'StatusText': dbus.String(''), 'ExecMainCode': dbus.Int32(0),
            'ExecMainStatus': dbus.Int32(0), 'Result': dbus.String('success')})
    else:
        mockobject.objects[path].UpdateProperties(UNIT_IFACE, {
            'LoadState': dbus.String(load_state), 'FragmentPath': dbus.String(fragment)})
    mock.units[name] = path
    return path


def scan(mock):
    '''What systemd does on daemon-reload: units are what the directories hold.'''
    found = dict(mock.package_units)
    if mock.unit_dir and os.path.isdir(mock.unit_dir):
        for entry in os.listdir(mock.unit_dir):
            if entry.endswith('.service') and not entry.startswith('.'):
                found[entry] = os.path.join(mock.unit_dir, entry)
    for name, fragment in found.items():
        unit_object(mock, name, 'loaded', fragment)
    for name in list(mock.units):
        if name not in found:
            unit_object(mock, name, 'not-found', '')


def check(mock, method):
    if method in mock.denied:
        raise dbus.exceptions.DBusException('Access denied', name='org.freedesktop.DBus.Error.AccessDenied')


def loaded(mock, name):
    path = mock.units.get(str(name))
    if not path or mockobject.objects[path].Get(UNIT_IFACE, 'LoadState') == 'not-found':
        raise dbus.exceptions.DBusException('Unit %s not found.' % name, name='org.freedesktop.systemd1.NoSuchUnit')
    return mockobject.objects[path]


def set_props(obj, props):
    unit = {k: typed(k, v) for k, v in props.items() if k not in SERVICE_PROPS}
    service = {k: typed(k, v) for k, v in props.items() if k in SERVICE_PROPS}
    if unit:
        obj.UpdateProperties(UNIT_IFACE, unit)
    if service:
        obj.UpdateProperties(SERVICE_IFACE, service)


def set_job(obj, job, job_path):
    # Set in place: dbusmock cannot announce a struct-typed change.
    obj.props[UNIT_IFACE]['Job'] = dbus.Struct((dbus.UInt32(job), dbus.ObjectPath(job_path)), signature='uo')


def run_job(mock, name, verb):
    obj = loaded(mock, name)
    job = mock.next_job
    mock.next_job += 1
    job_path = '%s/job/%d' % (MAIN_OBJ, job)
    # The job is queued first; the unit moves on only when it runs.
    set_job(obj, job, job_path)
    steps = list(mock.scripts.get((str(name), verb), DEFAULT_SCRIPTS[verb]))
    if not steps:
        # A job that never runs: the unit waits with it queued.
        return dbus.ObjectPath(job_path)

    def step():
        delay, props = steps.pop(0)
        set_props(obj, props)
        if not steps:
            set_job(obj, 0, '/')
        else:
            GLib.timeout_add(max(steps[0][0], 1), step)
        return False

    GLib.timeout_add(max(steps[0][0], 1), step)
    return dbus.ObjectPath(job_path)


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='o')
def LoadUnit(self, name):
    check(self, 'LoadUnit')
    name = str(name)
    if name in self.units:
        return dbus.ObjectPath(self.units[name])
    return dbus.ObjectPath(unit_object(self, name, 'not-found', ''))


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='o')
def GetUnit(self, name):
    check(self, 'GetUnit')
    loaded(self, name)
    return dbus.ObjectPath(self.units[str(name)])


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='')
def Reload(self):
    check(self, 'Reload')
    scan(self)


@dbus.service.method(MAIN_IFACE, in_signature='asbb', out_signature='ba(sss)')
def EnableUnitFiles(self, files, _runtime, _force):
    check(self, 'EnableUnitFiles')
    changes = []
    for f in files:
        name = os.path.basename(str(f))
        obj = loaded(self, name)
        obj.UpdateProperties(UNIT_IFACE, {'UnitFileState': dbus.String('enabled')})
        changes.append(('symlink', '/etc/systemd/system/multi-user.target.wants/' + name,
                        str(obj.Get(UNIT_IFACE, 'FragmentPath'))))
    return (True, dbus.Array(changes, signature='(sss)'))


@dbus.service.method(MAIN_IFACE, in_signature='asb', out_signature='a(sss)')
def DisableUnitFiles(self, files, _runtime):
    check(self, 'DisableUnitFiles')
    changes = []
    for f in files:
        name = os.path.basename(str(f))
        obj = loaded(self, name)
        obj.UpdateProperties(UNIT_IFACE, {'UnitFileState': dbus.String('disabled')})
        changes.append(('unlink', '/etc/systemd/system/multi-user.target.wants/' + name, ''))
    return dbus.Array(changes, signature='(sss)')


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='o')
def StartUnit(self, name, _mode):
    check(self, 'StartUnit')
    return run_job(self, name, 'start')


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='o')
def StopUnit(self, name, _mode):
    check(self, 'StopUnit')
    return run_job(self, name, 'stop')


@dbus.service.method(MOCK_IFACE, in_signature='sss', out_signature='')
def SetScript(self, unit, verb, steps):
    self.scripts[(str(unit), str(verb))] = json.loads(str(steps))


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def Deny(self, method):
    self.denied.add(str(method))


@dbus.service.method(MOCK_IFACE, in_signature='sss', out_signature='')
def SetUnitProperty(self, unit, name, value):
    '''Any value as JSON: a number becomes a double, so an integer property
    can be given the wrong type.'''
    obj = mockobject.objects[self.units[str(unit)]]
    v = json.loads(str(value))
    iface = SERVICE_IFACE if str(name) in SERVICE_PROPS else UNIT_IFACE
    if isinstance(v, bool):
        v = dbus.Boolean(v)
    elif isinstance(v, (int, float)):
        v = dbus.Double(v)
    obj.UpdateProperties(iface, {str(name): v})
