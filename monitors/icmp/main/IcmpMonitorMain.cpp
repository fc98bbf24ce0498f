// pqa_m_icmp: the ICMP monitor program.
#include "IcmpMonitor.h"

int main(int argc, char **argv)
{
    // A stop signal is caught from the first instruction on: a one-shot test
    // stopped at any moment still answers with its result lines.
    icmpCatchStopSignals();
    return daemonMain(icmpMain, argc, argv);
}
