ext_fuzz_target(json LIBS json)
ext_fuzz_target(propagation LIBS agent)
ext_fuzz_target(numbers LIBS base)
ext_fuzz_target(commands LIBS agent collector_proto)
