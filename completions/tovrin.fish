# fish completion for tovrin: its options, and folders for the argument.

complete -c tovrin -f -a '(__fish_complete_directories)'
complete -c tovrin -s h -l help -d 'Print the help and exit'
complete -c tovrin -l version -d 'Print the version and exit'
complete -c tovrin -l no-phash -d 'Skip comparing pictures by their looks'
complete -c tovrin -l min-size -x -d 'Skip files smaller than SIZE (100K, 1.5MiB)'
complete -c tovrin -l rescan -d 'Hash every file again'
complete -c tovrin -l no-preview -d 'Show no thumbnails or suggested keeper'
complete -c tovrin -l restore -d 'Move quarantined files back'
complete -c tovrin -l only -x -n '__fish_seen_argument -l restore' -d 'With --restore: only paths matching PATTERN'
complete -c tovrin -l list -d 'List the groups, changing nothing'
complete -c tovrin -l json -d 'The groups as JSON, changing nothing'
