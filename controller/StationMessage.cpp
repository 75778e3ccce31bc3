// Station message builders and the JSON text form.
#include "controller/StationMessage.h"
