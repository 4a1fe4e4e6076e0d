"""ROS 2 bags and MCAP: the robot's world in and out, without a ROS installation.

Needs the ``ros`` extra (``rosbags``, ``mcap``, ``mcap-ros2-support``).
``vorne.ros.bag_log`` reads driving logs from rosbag2 folders and MCAP files;
``vorne.ros.mcap_export`` writes run records as MCAP with ROS 2 encodings.
"""
