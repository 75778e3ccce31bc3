// The platform layer: everything the system asks of the operating system.
#pragma once

#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/Event.h"
#include "platform/Host.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/WinError.h"
