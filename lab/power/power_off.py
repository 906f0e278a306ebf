"""Switches every rail of the lab's bench power supply off."""
import sys

import power_common

sys.exit(power_common.run([power_common.POWER_OFF]))
