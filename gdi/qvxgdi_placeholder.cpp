// Placeholder until the drawing layer lands.
#include "qvxgdi.h"
