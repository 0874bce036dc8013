-- A report store as the first schema version wrote it: dates as UTC text,
-- no job category, no family attributes.
CREATE TABLE SchemaVersion (version INTEGER NOT NULL);
INSERT INTO SchemaVersion VALUES (1);
CREATE TABLE Machine (id INTEGER PRIMARY KEY, name TEXT);
CREATE TABLE Run (id INTEGER PRIMARY KEY, timeStarted TEXT, timeStopped TEXT, machine INTEGER);
CREATE TABLE Job (id INTEGER PRIMARY KEY, entity TEXT, name TEXT, status TEXT,
                  timeStarted TEXT, timeStopped TEXT, resultText TEXT, run INTEGER);
INSERT INTO Machine VALUES (1, 'bench-mac');
INSERT INTO Run VALUES (1, '2012-03-04 10:00:00', '2012-03-04 10:05:00', 1);
INSERT INTO Job VALUES (1, 'SurfaceScan', 'Surface Scan', 'Passed',
                        '2012-03-04 10:00:01', '2012-03-04 10:03:00', 'No bad blocks', 1);
INSERT INTO Job VALUES (2, '', 'Memory Test', 'Failed',
                        '2012-03-04 10:03:01', '2012-03-04 10:04:59', NULL, 1);
