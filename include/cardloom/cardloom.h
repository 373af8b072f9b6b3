// Cardloom: turns HTML pages written for desktop browsers into WML 1.1 decks
// for WAP telephones. This header brings in the whole public contract:
//   cardloom/version.h   the version macros and Version()
//   cardloom/error.h     the exception contract and cardloom::Error
//   cardloom/devices.h   device sets, user-agent lookup, the process-wide set
//   cardloom/convert.h   options, presets, Convert and the load test
#pragma once

#include "cardloom/convert.h"
#include "cardloom/devices.h"
#include "cardloom/error.h"
#include "cardloom/version.h"
