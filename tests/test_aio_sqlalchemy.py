"""The asyncio SQLAlchemy dialect: create_async_engine over torvane2.aio, with the ORM."""

import asyncio

import pytest

sa = pytest.importorskip("sqlalchemy")
pytest.importorskip("greenlet", reason="SQLAlchemy's asyncio layer runs on greenlet")
from sqlalchemy.ext.asyncio import AsyncSession, async_sessionmaker, create_async_engine  # noqa: E402
from sqlalchemy.orm import (  # noqa: E402
    DeclarativeBase,
    Mapped,
    mapped_column,
    relationship,  # noqa: E402
    selectinload,
)

from torvane2.extensions import parse_dsn  # noqa: E402


class Base(DeclarativeBase):
    pass


class Basket(Base):
    __tablename__ = "aio_basket"
    id: Mapped[int] = mapped_column(primary_key=True)
    owner: Mapped[str]
    fruits: Mapped[list["Fruit"]] = relationship(back_populates="basket", order_by="Fruit.id")


class Fruit(Base):
    __tablename__ = "aio_fruit"
    id: Mapped[int] = mapped_column(primary_key=True)
    name: Mapped[str]
    basket_id: Mapped[int] = mapped_column(sa.ForeignKey("aio_basket.id"))
    basket: Mapped[Basket] = relationship(back_populates="fruits")


@pytest.mark.parametrize("scheme", ["quillora+torvane2_async", "postgresql+torvane2_async"])
def test_orm_round_trip_through_async_session(dsn, scheme):
    async def main():
        engine = create_async_engine(sa.URL.create(scheme, query=parse_dsn(dsn)))
        try:
            async with engine.begin() as conn:
                await conn.run_sync(Base.metadata.create_all)
            sessions = async_sessionmaker(engine, expire_on_commit=False)
            async with sessions() as session, session.begin():
                session.add(Basket(owner="ana", fruits=[Fruit(name="pear"), Fruit(name="fig")]))
            async with sessions() as session:
                basket = await session.scalar(sa.select(Basket).options(selectinload(Basket.fruits)))
                assert (basket.owner, [f.name for f in basket.fruits]) == ("ana", ["pear", "fig"])
                basket.fruits[0].name = "plum"
                await session.commit()
                # A server-side cursor: rows come in batches through FETCH.
                result = await session.stream_scalars(sa.select(Fruit.name).order_by(Fruit.id))
                assert [name async for name in result] == ["plum", "fig"]
            async with engine.connect() as conn:
                assert await conn.scalar(sa.text("SELECT count(*) FROM aio_fruit")) == 2
                await conn.rollback()
                isolated = await conn.execution_options(isolation_level="SERIALIZABLE")
                assert await isolated.scalar(sa.text("SHOW transaction_isolation")) == "serializable"
        finally:
            async with engine.begin() as conn:
                await conn.run_sync(Base.metadata.drop_all)
            await engine.dispose()

    asyncio.run(main())


def test_session_error_then_rollback(dsn):
    async def main():
        engine = create_async_engine(sa.URL.create("quillora+torvane2_async", query=parse_dsn(dsn)))
        try:
            async with AsyncSession(engine) as session:
                with pytest.raises(sa.exc.DataError, match="division by zero"):
                    await session.execute(sa.text("SELECT 1 / 0"))
                await session.rollback()
                assert await session.scalar(sa.text("SELECT 2")) == 2
        finally:
            await engine.dispose()

    asyncio.run(main())


def test_many_row_insert_rowcount_and_two_phase(dsn):
    """INSERTs of many rows count them all; a transaction prepared on one connection is committed or rolled back
    by another."""
    table = sa.Table("aio_twophase", sa.MetaData(), sa.Column("n", sa.Integer))

    async def main():
        engine = create_async_engine(sa.URL.create("quillora+torvane2_async", query=parse_dsn(dsn)))
        try:
            async with engine.begin() as conn:
                await conn.run_sync(table.metadata.create_all)
                inserted = await conn.execute(table.insert(), [{"n": n} for n in range(2500)])
                assert inserted.rowcount == 2500
            for n, commit in ((-1, True), (-2, False)):
                async with engine.connect() as conn:
                    transaction = conn.begin_twophase()
                    await transaction.start()
                    await conn.execute(table.insert(), {"n": n})
                    await transaction.prepare()
                    async with engine.connect() as other:
                        assert transaction.xid in await other.recover_twophase()
                        end = other.commit_prepared if commit else other.rollback_prepared
                        await end(transaction.xid, recover=True)
                        assert await other.recover_twophase() == []
                    await conn.invalidate()
            async with engine.connect() as conn:
                assert await conn.scalar(sa.select(sa.func.count()).select_from(table)) == 2501
                assert await conn.scalar(sa.select(sa.func.min(table.c.n))) == -1
        finally:
            async with engine.connect() as conn:  # a failure may leave a transaction prepared, holding the table
                for xid in await conn.recover_twophase():
                    await conn.rollback_prepared(xid, recover=True)
            async with engine.begin() as conn:
                await conn.run_sync(table.metadata.drop_all)
            await engine.dispose()

    asyncio.run(main())
