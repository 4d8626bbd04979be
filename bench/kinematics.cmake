zorvan_bench(bench_kinematics_arms LIBS zorvan_kinematics)
# KDL's numeric inverse kinematics, for comparison in the same run only.
pkg_check_modules(OROCOS_KDL REQUIRED IMPORTED_TARGET orocos-kdl)
target_link_libraries(bench_kinematics_arms PRIVATE PkgConfig::OROCOS_KDL)
zorvan_bench(bench_kinematics_numeric LIBS zorvan_kinematics)
target_link_libraries(bench_kinematics_numeric PRIVATE PkgConfig::OROCOS_KDL)
zorvan_bench(bench_kinematics_cartesian LIBS zorvan_kinematics)
zorvan_bench(bench_kinematics_parallel LIBS zorvan_kinematics)
