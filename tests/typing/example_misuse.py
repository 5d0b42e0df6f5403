"""Mistakes a type checker must report, one on each line marked "# E" (checked, never run)."""
import numpy as np

import vorlane
from vorlane import AsyncAvatar, Avatar, RenderStats


def opening() -> None:
    vorlane.open(42)  # E
    vorlane.open()  # E
    avatar = vorlane.open("avatar.imx")
    avatar.render(3.5)  # E
    avatar.render(b"", out_mp4=7)  # E
    count: int = avatar.render(b"")  # E
    written: int = avatar.render(b"", out_mp4="x.mp4")  # E
    avatar.close()  # E
    frames: int = avatar.render_stats.frames  # E
    avatar.render_stats = None  # E


def errors() -> None:
    vorlane.AvatarError()  # E
    vorlane.InvalidAvatar()  # E
    vorlane.NotSupported()  # E
    vorlane.Failed("the render stopped").status  # E


def statistics(stats: RenderStats) -> None:
    name: str = stats.frames  # E
    stats.frames = 3  # E


async def streaming(avatar: Avatar) -> None:
    AsyncAvatar(6)  # E
    await AsyncAvatar.create("model")  # E
    live = await AsyncAvatar.create(model_path="model", output_size=(1280,))  # E
    await live.push_audio("speech", 16000)  # E
    await live.push_audio(b"", sample_rate="16000")  # E
    live.push_audio(b"", 16000).result()  # E
    width: int = live.frame_width  # E
    live.fps = 30  # E
    for frame in live.run():  # E
        pass
    async for item in live.run():
        item.picture  # E
        item.audio_chunk.data  # E
    with live:  # E
        pass
    live.start(1)  # E
    live.set_identity()  # E
