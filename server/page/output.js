// The output tab ("RAM-Disk"): what lies in the output folder and in the archive.
