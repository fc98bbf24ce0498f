-- Remote ping through the router's DISMAN-PING-MIB (RFC 4560), by numeric
-- OIDs: create a control row, start it, poll its results row until the
-- test completes, read the round-trip figures and probe counts, delete
-- the row (also after an error or the time limit).
--
-- Inputs: host (the router's address, optionally "address:port" for an
-- agent that is not on port 161), remoteHost (IPv4 address or DNS name),
-- communityString (needs write access to the ping MIB), numPings (1..15
-- by the MIB), packetSize (0..65507 bytes), packetTimeout (milliseconds,
-- sent as whole seconds 1..60).
-- Outputs: respondPercent, probesSent, probeResponses, and when at least
-- one probe was answered averageRTT, minRTT, maxRTT (milliseconds); no
-- answer at all is an error.

local PING_CTL = '1.3.6.1.2.1.80.1.2.1.'
local PING_RESULTS = '1.3.6.1.2.1.80.1.3.1.'
local CTL_TARGET_TYPE, CTL_TARGET, CTL_DATA_SIZE, CTL_TIME_OUT = 3, 4, 5, 6
local CTL_PROBE_COUNT, CTL_ADMIN_STATUS, CTL_ROW_STATUS = 7, 8, 23
local RES_OPER_STATUS, RES_MIN_RTT, RES_MAX_RTT, RES_AVERAGE_RTT = 1, 4, 5, 6
local RES_PROBE_RESPONSES, RES_SENT_PROBES = 7, 8
local ACTIVE, CREATE_AND_WAIT, DESTROY = 1, 5, 6
local ENABLED, OPER_DISABLED, OPER_COMPLETED = 1, 2, 3
local IPV4, DNS = 1, 16

local function clamp(value, low, high)
  value = math.floor(tonumber(value) or low)
  if value < low then return low end
  if value > high then return high end
  return value
end

local count = clamp(input.numPings, 1, 15)
local size = clamp(input.packetSize, 0, 65507)
local timeoutSeconds = clamp(math.ceil((tonumber(input.packetTimeout) or 2000) / 1000), 1, 60)

local peer, port = input.host, 161
local address, given = string.match(input.host, '^([^:]+):(%d+)$')
if address then peer, port = address, tonumber(given) end

-- Target: an IPv4 address as its four bytes, anything else as a DNS name.
local targetType, targetValueType, targetValue
local a, b, c, d = string.match(input.remoteHost, '^(%d+)%.(%d+)%.(%d+)%.(%d+)$')
if a then
  targetType, targetValueType = IPV4, 'x'
  targetValue = string.format('%02X%02X%02X%02X', tonumber(a), tonumber(b), tonumber(c), tonumber(d))
else
  targetType, targetValueType, targetValue = DNS, 's', input.remoteHost
end

-- One row per run: owner and a test name of our own, as a string index.
local owner = 'tarnwell'
local testName = string.format('rping-%d-%06d', os.time() % 1000000, math.random(0, 999999))
local index = formatascii(owner) .. '.' .. formatascii(testName)
local function ctl(column) return PING_CTL .. column .. '.' .. index end
local function results(column) return PING_RESULTS .. column .. '.' .. index end

local session = snmp.session{peer = peer, port = port, community = input.communityString,
                             timeout = tonumber(input.packetTimeout) or 2000, retries = 1}

-- The row goes whatever happened, even when the run reached its time
-- limit: the library runs this in the time it keeps for clean-up. A
-- failure to delete it does not hide the first error.
local created = false
finally(function()
  if created then pcall(session.set, session, {{ctl(CTL_ROW_STATUS), 'i', DESTROY}}) end
  session:close()
end)

-- Set from the first request on: a row may exist even when its answer
-- was lost.
created = true
session:set{{ctl(CTL_ROW_STATUS), 'i', CREATE_AND_WAIT}}
session:set{{ctl(CTL_TARGET_TYPE), 'i', targetType},
            {ctl(CTL_TARGET), targetValueType, targetValue},
            {ctl(CTL_DATA_SIZE), 'u', size},
            {ctl(CTL_TIME_OUT), 'u', timeoutSeconds},
            {ctl(CTL_PROBE_COUNT), 'u', count}}
session:set{{ctl(CTL_ADMIN_STATUS), 'i', ENABLED}}
session:set{{ctl(CTL_ROW_STATUS), 'i', ACTIVE}}

-- Poll soon first, then less often: a ping on a near target completes in
-- a few milliseconds, one that waits for its probes' timeouts in seconds.
-- Each probe may take its timeout; the run's own time limit stops us
-- anyway.
local waitUntil = os.time() + count * (timeoutSeconds + 1) + 5
local wait = 2
while true do
  local status = session:get(results(RES_OPER_STATUS))
  if status == OPER_COMPLETED then break end
  if status == OPER_DISABLED and (session:get(results(RES_SENT_PROBES)) or 0) > 0 then break end
  if os.time() > waitUntil then error('the router did not complete the ping in time', 0) end
  sleep(wait)
  wait = math.min(wait * 2, 200)
end

local sent = session:get(results(RES_SENT_PROBES)) or 0
local responses = session:get(results(RES_PROBE_RESPONSES)) or 0
local asked = sent > 0 and sent or count
output('respondPercent', math.floor(responses * 100 / asked))
output('probesSent', sent)
output('probeResponses', responses)
-- Without a single reply there are no round-trip times: a failure, not
-- a time of 0.
if responses == 0 then
  error('no response from ' .. input.remoteHost .. ' to ' .. sent .. ' probes', 0)
end
output('averageRTT', session:get(results(RES_AVERAGE_RTT)) or 0)
output('minRTT', session:get(results(RES_MIN_RTT)) or 0)
output('maxRTT', session:get(results(RES_MAX_RTT)) or 0)
