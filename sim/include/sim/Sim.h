// Everything a host test needs from the firmware model.
#pragma once

#include "sim/Clock.h"
#include "sim/Console.h"
#include "sim/DevicePath.h"
#include "sim/Events.h"
#include "sim/Handles.h"
#include "sim/Images.h"
#include "sim/Keyboard.h"
#include "sim/Machine.h"
#include "sim/Pool.h"
#include "sim/Smbios.h"
#include "sim/Strings.h"
#include "sim/Variables.h"
#include "sim/Volume.h"
