// The sound tab ("Klang"): the processing settings for new jobs.
