"""ROS 2 bags and MCAP: the robot's world in and out, without a ROS installation.

Needs the ``ros`` extra (``rosbags``, ``mcap``, ``mcap-ros2-support``, ``foxglove-sdk``):

- ``vorne.ros.bag_log``: driving logs from rosbag2 folders and MCAP files (``vorne identify``);
- ``vorne.ros.mcap_export``: run records, races included, as MCAP with ROS 2 encodings
  (``vorne replay --mcap``);
- ``vorne.ros.live`` and ``vorne.ros.live_env``: a running race or environment streamed over
  the Foxglove WebSocket protocol;
- ``vorne.ros.scene``: the frames, topics and markers those share; ``vorne.ros.messages``: the
  message types.
"""

from vorne.ros.mcap_export import McapExport, export_mcap

__all__ = ["McapExport", "export_mcap"]
