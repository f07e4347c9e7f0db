// eMMC health report (no maker procedure yet).
#include "health.h"

void report_emmc_health() {}
