"""How a caller uses the package, as a type checker sees it (checked, never run)."""
from pathlib import Path

import numpy as np
from numpy.typing import NDArray

import vorlane
from vorlane import AsyncAvatar, Avatar, EngineStoppedError, RenderStats, VideoFrame


def render_file(avatar_path: Path, speech: str) -> int:
    with vorlane.open(avatar_path) as avatar:
        frames = 0
        for frame in avatar.render(speech):
            height, width, channels = frame.shape
            frames += 1
        samples = np.zeros(16000, dtype=np.float32)
        video: str = avatar.render([samples, b"\0\0" * 800, speech], out_mp4=Path("out.mp4"))
        print(video)
        stats = avatar.render_stats
        if stats is not None:
            print(summary(stats))
    return frames


def opened(path: str) -> Avatar | None:
    try:
        return vorlane.open(path)
    except (vorlane.InvalidAvatar, vorlane.NotSupported) as e:
        print(e.message, e.detail)
        return None


def rendered(avatar: Avatar, pcm: bytes) -> str | None:
    try:
        return avatar.render(pcm, out_mp4="out.mp4")
    except vorlane.Failed as e:
        print(e, e.detail)
    except vorlane.AvatarError:
        pass
    return None


def first_picture(avatar: Avatar, pcm: bytes) -> NDArray[np.uint8] | None:
    for frame in avatar.render(pcm):
        return frame
    return None


def summary(stats: RenderStats) -> str:
    frames, seconds, rate = stats
    return f"{frames} frames in {seconds:.2f} s ({stats.render_fps:.1f} fps, {rate:.1f})"


async def stream(model: str, pcm: bytes) -> list[VideoFrame]:
    avatar = await AsyncAvatar.create(model_path=model, output_size=None, num_threads=2)
    size: tuple[int | None, int | None] = (avatar.frame_width, avatar.frame_height)
    print(size, avatar.fps, avatar.sample_rate, avatar.settings.FPS)
    avatar.sync_to(lambda: 0.0)
    await avatar.push_audio(pcm, 16000, last_chunk=True)
    await avatar.flush()
    frames = []
    async for frame in avatar.run():
        if frame.bgr_image is not None:
            frames.append(frame)
        if frame.end_of_speech:
            avatar.interrupt()
            break
    picture = avatar.get_first_frame()
    if picture is not None:
        print(picture.shape)
    await avatar.set_model(model)
    await avatar.stop()
    await avatar.shutdown()
    avatar.cleanup()
    return frames


async def stream_in_a_block(model: str, pcm: bytes) -> int:
    pictures = 0
    async with await AsyncAvatar.create(model_path=model) as avatar:
        await avatar.push_audio(pcm, 16000)
        try:
            async for frame in avatar.run():
                if frame.audio_chunk is not None:
                    pictures += frame.audio_chunk.data.size
                if frame.end_of_speech:
                    break
        except EngineStoppedError as e:
            print(e.detail, e.status)
    return pictures
