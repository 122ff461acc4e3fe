#pragma once
// The driver kit: what every scanner driver DLL needs besides its own work.
// docs/driver-guide.md shows a driver built on it.

#include <kvdevmgr/driverkit/class_object.h>
#include <kvdevmgr/driverkit/exports.h>
#include <kvdevmgr/driverkit/module.h>
#include <kvdevmgr/driverkit/registration.h>
#include <kvdevmgr/driverkit/scanner_object.h>
#include <kvdevmgr/driverkit/session_table.h>
