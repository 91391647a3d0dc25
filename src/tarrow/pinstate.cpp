#include "pinstate.h"
