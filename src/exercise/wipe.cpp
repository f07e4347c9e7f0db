// Wipe of userdata after a failed run.
#include "exercise.h"

int wipe_userdata() { return -1; }
