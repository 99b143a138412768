// kvctl metrics: the daemon's counters from its status socket, for a
// monitoring system: in the OpenMetrics text format on standard output, or
// with --textfile DIR as DIR/korvelin.prom for the node exporter's textfile
// collector, written whole or not at all (a temporary file renamed over it).
//
// Threading: called once from kvctl's main thread.
#pragma once

#include <string>

#include "client/kvctl_args.h"
#include "client/status_query.h"

namespace korvelin::kvctl {

// The file --textfile writes in its directory.
inline constexpr char kTextfileName[] = "korvelin.prom";

// Which text format: OpenMetrics (with # EOF, counters' families named
// without _total), or the older Prometheus text format that the textfile
// collector reads.
enum class MetricsFormat { kOpenMetrics, kPrometheusText };

// The document's counters as metric families (format in kvctl.1).
std::string FormatMetrics(const client::StatusDocument& document, MetricsFormat format);

// Reads the status socket beside the command's socket and prints or writes
// the metrics; kvctl's exit status.
int ShowMetrics(const Command& command);

}  // namespace korvelin::kvctl
