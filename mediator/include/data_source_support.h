/*
 * Data-source status: per data source (Source, Analysis and Topic of an
 * IPDR record's header) the times at which the meter last saw and wrote its
 * data, turned on request into one status IPDR record per source.
 *
 * The status record of a source: the source's header with Period -1; SEs
 * "MT", "LIWT", "LDRT", "LDRMT" (times, "%ld"); one SC per UE of the
 * source's first record, named as the UE, holding the name of its server
 * aggregation; one UE "RP" holding the source's Period.
 *
 * Process-wide, no lock: one thread uses it. Results: 0 ok, 1 failure.
 */
#ifndef CONDUIT_DATA_SOURCE_SUPPORT_H
#define CONDUIT_DATA_SOURCE_SUPPORT_H

#include <time.h>

#include "ipdr_hash.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DATA_SOURCE_BUCKETS 53

typedef struct data_source_ipdr {
    ipdr_header header;            /* copy of the source's first record's header */
    time_t lastMeterTime;
    time_t lastMeterWriteIpdrTime;
    time_t lastDataTime;
    time_t lastDataMeterReadTime;
    time_t lastStatusSendTime;     /* kept 0 */
    ipdr_record *ds_record;        /* the status record, owned by the entry */
} data_source_ipdr;

/* Keeps the handler and creates the table: 0, or 1 (logged). Initialising
 * again first frees what an earlier initialisation held. */
int data_source_support_initialise(ipdr_record_handler handler);
/* Creates or updates the entry of the record's source. The record is not
 * kept: the entry holds its own copies. */
void data_source_support_update_ipdr(const ipdr_record *record, time_t meter_time, time_t data_time);
/* Fills each status record with now and the entry's times and hands it to
 * the handler, in table order. The entry keeps owning the record. */
void data_source_support_process_all(time_t now);
/* Frees every entry with its status record, and the table. */
void data_source_support_finalise(void);

#ifdef __cplusplus
}
#endif
#endif
