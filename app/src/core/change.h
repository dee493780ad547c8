#pragma once
// Moving to this folder; the definition lives in models/change.h for now.
#include "models/change.h"
