// pqa_m_icmp: the ICMP monitor program.
#include "IcmpMonitor.h"

int main(int argc, char **argv) { return daemonMain(icmpMain, argc, argv); }
