# Test suites that take ten seconds or more on a busy machine. They start
# first (a cost beside ctest's own), so that a run without recorded times,
# as on a fresh checkout, never ends on one of them alone. Names of other
# programs' suites are ignored.
set_tests_properties(
  ProjectNavigationRun MissionSessionTest.ARepeatedMissionLapsUntilStoppedWithOneEnd
  MqttBrokerTest.AStalledLinkEndsByKeepAliveAndIsReconnected FastSLAMWorld
  CRITest FileTransferTest CmdTest StateStreamTest RobotFileWriteTest ManagerTest ArmTest CloudBrokerTest
  Cases/UnreadableProjectTest ImageTest HallMission NavigationPublishTest ProjectCrashTest
  MonteCarloLocalization UsbCameraTest
  PROPERTIES COST 50)
