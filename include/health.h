// eMMC health report: maker identification and the makers' report procedures.
#pragma once

void report_emmc_health();
