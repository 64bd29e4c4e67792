#include "comled.h"
