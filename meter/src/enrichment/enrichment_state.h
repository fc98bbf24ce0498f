// The process-wide rule table shared by loading and applying.
#ifndef VEXO_ENRICHMENT_STATE_H
#define VEXO_ENRICHMENT_STATE_H

#include "enrichment.h"

extern enrichment_rule gEnrichmentRules[ENRICH_MAX_RULES];
extern int gNumEnrichRecords;

#endif
