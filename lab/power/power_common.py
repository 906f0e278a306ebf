"""Shared part of the lab's remote-update bench power scripts.

Each script sends the bench power supply's commands to khsim's control socket
(address: the first argument, else KHLAB_SUPPLY_ADDRESS) and exits with 0 on
success, 1 when the supply cannot be reached or refuses a command.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

import khlab_supply  # noqa: E402

# Every slot at 1.8 V; shared rails 3.3 V, 1.2 V and 5 V.
POWER_ON = "powercntl 1 1.8 2 3.3 3 1.8 4 1.8 5 1.2 6 1.8 7 5"
POWER_OFF = "powercntl off"


def run(commands):
    address = sys.argv[1] if len(sys.argv) > 1 else None
    try:
        with khlab_supply.Connection(address) as supply:
            for command in commands:
                supply.command(command)
    except khlab_supply.SupplyError as error:
        print("power control failed: %s" % error, file=sys.stderr)
        return 1
    return 0
