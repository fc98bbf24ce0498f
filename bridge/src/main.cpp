// pqa_m_bridge: the process entry shared with every monitor.
#include "Bridge.h"

int main(int argc, char **argv) { return daemonMain(bridgeMain, argc, argv); }
