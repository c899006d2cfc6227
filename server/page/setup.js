// The setup tab ("Einrichtung"): music folders, target, archive, language, appearance, RAM disks.
