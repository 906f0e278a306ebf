"""Power-cycles the lab's bench power supply: every rail off, then on."""
import sys

import power_common

sys.exit(power_common.run([power_common.POWER_OFF, power_common.POWER_ON]))
