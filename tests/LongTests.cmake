# Test cases that take ten seconds or more on a busy machine. They start
# first (a cost beside ctest's own), so that a run without recorded times,
# as on a fresh checkout, never ends on one of them alone. Names of other
# programs' cases are ignored.
set_tests_properties(
  ProjectNavigationRun.TwoLoopsMappedThenTheSavedMapFindsThePose
  FastSLAMWorld.LoopClosureAtTheMarkerCorrectsTheDrift
  FastSLAMWorld.OneDriftingLoopClosesWithAMapOfTheWalls
  FastSLAMWorld.SeededRunsRepeatWhateverTheThreadTiming
  FastSLAMWorld.FreezingBesideTheWorkers
  RobotFileWriteTest.KilledWriterAlwaysLeavesAReadableFile
  ProjectCrashTest.KilledWhileSavingLeavesAWholeFile
  MonteCarloLocalization.FindsThePoseInTheLShapeMap
  UsbCameraTest.ConnectionRoundsLeaveNoDescriptorOrMapping
  HallMission.AFrontEndPausesThePlanningAndStopsTheAlignment
  HallMission.ToTheCornerAlignedMappedFrozenThenTheStationTour
  MqttBrokerTest.AStalledLinkEndsByKeepAliveAndIsReconnected
  StateStreamTest.ClientThatGoesEndsItsHandler
  PROPERTIES COST 50)
