#!/usr/bin/python3
# Drives python3-dbusmock's BlueZ stand-in on the system bus:
#   advertise.py adapter                       adds a powered adapter hci0
#   advertise.py device ADDR NAME COMPANY HEX [ADDR NAME COMPANY HEX ...]
#                                              adds devices under hci0 that
#                                              advertise manufacturer data
import sys

import dbus

bus = dbus.SystemBus()
bluez = bus.get_object('org.bluez', '/org/bluez')
if sys.argv[1] == 'adapter':
    bluez.AddAdapter('hci0', 'mirrovane-test', dbus_interface='org.bluez.Mock')
else:
  args = sys.argv[2:]
  for i in range(0, len(args), 4):
    address, name, company, data = args[i:i + 4]
    path = bluez.AddDevice('hci0', address, name, dbus_interface='org.bluez.Mock')
    device = bus.get_object('org.bluez', path)
    manufacturer = dbus.Dictionary(
        {dbus.UInt16(int(company, 0)): dbus.Array(bytes.fromhex(data), signature='y', variant_level=1)},
        signature='qv', variant_level=1)
    # As BlueZ does when an advertisement arrives: the property changes and
    # PropertiesChanged is emitted.
    device.Set('org.bluez.Device1', 'ManufacturerData', manufacturer,
               dbus_interface='org.freedesktop.DBus.Properties')
