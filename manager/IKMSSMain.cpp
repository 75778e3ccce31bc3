// The records' layouts are checked where they are declared; this unit keeps
// the manager library non-empty until the manager itself lands.
#include "manager/IKMSSMain.h"
