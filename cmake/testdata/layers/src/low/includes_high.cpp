// A lower package that reads a header of a higher one.
#include "high/high.h"
